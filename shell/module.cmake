project_link(shell platform_foundation platform_appkit platform_vxkernel platform_vxsubstrate
             platform_vxui platform_system)

# The executable, laid out as an application bundle in the build folder:
#   Tessaline.app/Contents/{Info.plist, MacOS/Tessaline, Resources/...}
set(TESSALINE_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Tessaline.app)
add_executable(Tessaline ${CMAKE_SOURCE_DIR}/shell/main.cpp)
target_compile_options(Tessaline PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(Tessaline PRIVATE shell)
# Native Lua loaders are found by name (dlsym) in the executable.
set_target_properties(Tessaline PROPERTIES
  ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${TESSALINE_BUNDLE_DIR}/Contents/MacOS)

# Copied on every build, so an edited Info.plist or script reaches the bundle without a relink.
add_custom_target(TessalineBundle ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSALINE_BUNDLE_DIR}/Contents/Resources
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/shell/bundle/Info.plist
          ${TESSALINE_BUNDLE_DIR}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/shell/bundle/Resources
          ${TESSALINE_BUNDLE_DIR}/Contents/Resources
  COMMENT "Assembling Tessaline.app")
add_dependencies(Tessaline TessalineBundle)

# The end-to-end tests start the bundle's executable: build it with them.
function(_tessaline_e2e_depends)
  if(TARGET test_shell_e2e)
    add_dependencies(test_shell_e2e Tessaline)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tessaline_e2e_depends)
