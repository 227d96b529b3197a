# ombrel_add_plugin(NAME SOURCES... [LIBS libs...])
#
# Builds NAME.so into the plug-in folder. Only first, run and last leave the
# library, so two plug-ins' globals of one name never meet. The same objects
# also form NAME_static, for white-box tests that link one plug-in straight
# into a test program: the sources are compiled once, in NAME_objects (where
# a plug-in's own compile definitions go). LIBS are the libraries that the
# plug-in alone needs, besides the host's.
function(ombrel_add_plugin name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS")
    add_library(${name}_objects OBJECT ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${name}_objects PUBLIC ombrel ${arg_LIBS})
    set_target_properties(${name}_objects PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)

    add_library(${name} MODULE $<TARGET_OBJECTS:${name}_objects>)
    target_link_libraries(${name} PRIVATE ombrel ${arg_LIBS})
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY ${OMBREL_PLUGIN_DIR})
    target_link_options(${name} PRIVATE
        -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.map
        -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.map)

    add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
    target_link_libraries(${name}_static PUBLIC ombrel ${arg_LIBS})
    target_include_directories(${name}_static PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY OMBREL_PLUGINS ${name})
endfunction()
