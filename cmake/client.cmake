# The client library for licensed programs: libcalvorent-client, shared and static, with
# the C ABI of include/calvorent/client.h and nothing else visible. Its objects are
# compiled once (position independent, hidden visibility) and carry their own copies of
# the base and crypto sources they use and of Boost.JSON and Boost.URL, so neither library
# needs the server's libraries or exposes a Boost symbol.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(CLIENT_VERSION 1.0.0)

file(GLOB CLIENT_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/client/*.cpp)
list(FILTER CLIENT_SRCS EXCLUDE REGEX "${CALVORENT_PLATFORM_EXCLUDE}")
# Grant verification uses the crypto library whole (OpenSSL, or CNG on Windows).
file(GLOB CLIENT_CRYPTO_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/crypto/*.cpp)
list(FILTER CLIENT_CRYPTO_SRCS EXCLUDE REGEX "${CALVORENT_PLATFORM_EXCLUDE}")
# TLS for https:// servers (OpenSSL, or Schannel on Windows).
file(GLOB CLIENT_TLS_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/tls/*.cpp)
list(FILTER CLIENT_TLS_SRCS EXCLUDE REGEX "${CALVORENT_PLATFORM_EXCLUDE}")
set(CLIENT_BASE_SRCS ${CMAKE_SOURCE_DIR}/src/base/error.cpp ${CMAKE_SOURCE_DIR}/src/base/quote.cpp)
if(WIN32)
  set(client_platform windows)
  # Schannel reads the CA file through the base file system.
  list(APPEND CLIENT_BASE_SRCS ${CMAKE_SOURCE_DIR}/src/base/win_error_windows.cpp
       ${CMAKE_SOURCE_DIR}/src/base/file.cpp ${CMAKE_SOURCE_DIR}/src/base/file_windows.cpp)
else()
  set(client_platform posix)
endif()
foreach(base_src machine_id process_id random)
  list(APPEND CLIENT_BASE_SRCS ${CMAKE_SOURCE_DIR}/src/base/${base_src}_${client_platform}.cpp)
endforeach()

add_library(calvorent_client_objects OBJECT ${CLIENT_SRCS} ${CLIENT_TLS_SRCS} ${CLIENT_CRYPTO_SRCS}
            ${CLIENT_BASE_SRCS})
target_compile_options(calvorent_client_objects PRIVATE ${CALVORENT_WARNINGS})
if(NOT WIN32)
  target_sources(calvorent_client_objects PRIVATE ${CMAKE_SOURCE_DIR}/cmake/client_boost.cpp)
  # Beast and Asio are header-only; only their headers are used.
  target_include_directories(calvorent_client_objects SYSTEM PRIVATE ${Boost_INCLUDE_DIRS})
  target_link_libraries(calvorent_client_objects PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
else()
  target_link_libraries(calvorent_client_objects PRIVATE Boost::headers)
endif()
target_include_directories(calvorent_client_objects PUBLIC ${CMAKE_SOURCE_DIR}/include
                                                           ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(calvorent_client_objects PRIVATE CALVORENT_CLIENT_BUILD
                           BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
set_target_properties(calvorent_client_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(calvorent_client_shared SHARED $<TARGET_OBJECTS:calvorent_client_objects>)
target_include_directories(calvorent_client_shared PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(calvorent_client_shared PROPERTIES
  OUTPUT_NAME calvorent-client
  VERSION ${CLIENT_VERSION}
  SOVERSION 1)
if(WIN32)
  # calvorent-client.dll, without the lib prefix MinGW would give it.
  set_target_properties(calvorent_client_shared PROPERTIES PREFIX "" RUNTIME_OUTPUT_NAME calvorent-client)
  target_link_libraries(calvorent_client_shared PRIVATE calvorent_boost Threads::Threads ws2_32
                        mswsock bcrypt crypt32 secur32 advapi32)
else()
  target_link_libraries(calvorent_client_shared PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_link_options(calvorent_client_shared PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/client.exports -Wl,--no-undefined
    -Wl,--as-needed)
  set_property(TARGET calvorent_client_shared APPEND PROPERTY LINK_DEPENDS
               ${CMAKE_SOURCE_DIR}/cmake/client.exports)
endif()

# The static library holds the same objects; a program linking it statically gets the
# library's Boost code as weak or local definitions of its own link.
add_library(calvorent_client_static STATIC $<TARGET_OBJECTS:calvorent_client_objects>)
if(WIN32)
  target_compile_definitions(calvorent_client_static INTERFACE CALVORENT_CLIENT_STATIC)
  target_link_libraries(calvorent_client_static INTERFACE Threads::Threads ws2_32 mswsock bcrypt crypt32
                        secur32 advapi32)
else()
  target_link_libraries(calvorent_client_static INTERFACE $<LINK_ONLY:OpenSSL::SSL>
                        $<LINK_ONLY:OpenSSL::Crypto> Threads::Threads)
endif()
target_include_directories(calvorent_client_static PUBLIC
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(calvorent_client_static PROPERTIES OUTPUT_NAME calvorent-client)

# cmake --install: headers, both libraries, the CMake package, the pkg-config file and
# the Python binding.
set_target_properties(calvorent_client_shared PROPERTIES EXPORT_NAME client)
set_target_properties(calvorent_client_static PROPERTIES EXPORT_NAME client_static)
install(TARGETS calvorent_client_shared calvorent_client_static EXPORT CalvorentClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/calvorent/client.h
              ${CMAKE_SOURCE_DIR}/include/calvorent/client.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/calvorent)
set(client_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/CalvorentClient)
install(EXPORT CalvorentClientTargets NAMESPACE Calvorent:: DESTINATION ${client_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/CalvorentClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/CalvorentClientConfig.cmake INSTALL_DESTINATION ${client_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CalvorentClientConfigVersion.cmake
  VERSION ${CLIENT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/CalvorentClientConfig.cmake
              ${CMAKE_BINARY_DIR}/CalvorentClientConfigVersion.cmake
        DESTINATION ${client_cmake_dir})
# The .pc file finds its prefix from where it lies, so the tree can be moved.
file(RELATIVE_PATH CLIENT_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" CLIENT_PC_TO_PREFIX "${CLIENT_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/calvorent-client.pc.in
               ${CMAKE_BINARY_DIR}/calvorent-client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/calvorent-client.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/python/calvorent
        DESTINATION ${CMAKE_INSTALL_DATADIR}/calvorent-client/python
        PATTERN "__pycache__" EXCLUDE)
