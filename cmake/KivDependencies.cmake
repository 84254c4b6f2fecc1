# The C++ libraries the core builds on, each found as an imported target
# through its CMake package or its pkg-config file, so that a toolchain file
# for another architecture finds them the same way:
#   kiv::rapidjson      RapidJSON headers (its CMake package sets variables only)
#   kiv::msgpack        msgpack-c C++ headers (package msgpack-cxx, msgpack before 6.0),
#                       without its optional Boost parts; for the tests and the
#                       fuzz targets only, which read our MessagePack back
#   kiv::zstd           zstd (CMake package, else pkg-config)
#   simdjson::simdjson
find_package(PkgConfig REQUIRED)

pkg_check_modules(RapidJSON REQUIRED IMPORTED_TARGET RapidJSON)
add_library(kiv::rapidjson ALIAS PkgConfig::RapidJSON)

if(KIV_BUILD_TESTS OR KIV_FUZZ)
  # msgpack-c's package asks for Boost (we use none of it); Boost's own
  # package answers, not the module CMake no longer ships.
  if(POLICY CMP0167)
    cmake_policy(SET CMP0167 NEW)
  endif()
  add_library(kiv_msgpack INTERFACE)
  find_package(msgpack-cxx CONFIG QUIET)
  if(TARGET msgpack-cxx)
    target_link_libraries(kiv_msgpack INTERFACE msgpack-cxx)
  else()
    find_package(msgpack CONFIG REQUIRED)
    target_link_libraries(kiv_msgpack INTERFACE msgpackc-cxx)
  endif()
  target_compile_definitions(kiv_msgpack INTERFACE MSGPACK_NO_BOOST)
  add_library(kiv::msgpack ALIAS kiv_msgpack)
endif()

find_package(zstd CONFIG QUIET)
if(TARGET zstd::libzstd_shared)
  add_library(kiv::zstd ALIAS zstd::libzstd_shared)
else()
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  add_library(kiv::zstd ALIAS PkgConfig::ZSTD)
endif()

find_package(simdjson REQUIRED)
