# ombrel_add_plugin(NAME SOURCES...)
#
# Builds NAME.so into the plug-in folder. Only first, run and last leave the
# library, so two plug-ins' globals of one name never meet. The same sources
# also form NAME_static, for white-box tests that link one plug-in straight
# into a test program.
function(ombrel_add_plugin name)
    add_library(${name} MODULE ${ARGN})
    target_link_libraries(${name} PRIVATE ombrel tinyobjloader::tinyobjloader)
    set_target_properties(${name} PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY ${OMBREL_PLUGIN_DIR}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${name} PRIVATE
        -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.map
        -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.map)

    add_library(${name}_static STATIC ${ARGN})
    target_link_libraries(${name}_static PUBLIC ombrel tinyobjloader::tinyobjloader)
    target_include_directories(${name}_static PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY OMBREL_PLUGINS ${name})
endfunction()
