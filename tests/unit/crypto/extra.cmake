# The differential tests compare against nettle; only this test links it, never the agent.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
target_link_libraries(test_${mod} PRIVATE PkgConfig::NETTLE)
