# The envelope tests check the cipher feedback against nettle's Twofish and SHA-1.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PROTO_NETTLE REQUIRED IMPORTED_TARGET nettle)
target_link_libraries(test_proto PRIVATE PkgConfig::PROTO_NETTLE)
