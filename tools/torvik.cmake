# Generators of torvik's data files. They write what data/ holds; the tests
# compare the decoded content, so a changed generator needs its file redone:
#   build/make_dodecahedron data/dodecahedron.obj
#   build/make_curvature data/curvature2.jpg
add_executable(make_dodecahedron ${PROJECT_SOURCE_DIR}/tools/make_dodecahedron.cpp)
add_executable(make_curvature ${PROJECT_SOURCE_DIR}/tools/make_curvature.cpp)
target_link_libraries(make_curvature PRIVATE PkgConfig::STB)
set_target_properties(make_dodecahedron make_curvature PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
