project_link(shell platform_foundation platform_appkit platform_vxkernel platform_vxsubstrate
             platform_vxui platform_system)
