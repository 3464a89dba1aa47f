project_link(platform_vxsubstrate platform_vxkernel platform_foundation)
# Namespace loaders are found by name in the running program (dlsym), so every program that links
# the substrate exports its symbols.
target_link_options(platform_vxsubstrate INTERFACE -rdynamic)
target_link_libraries(platform_vxsubstrate PUBLIC ${CMAKE_DL_LIBS})
