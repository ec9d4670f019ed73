# Tests of the Windows cross build, run under Wine (the build's emulator).
# GoogleTest is built from Debian's sources with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(CALVORENT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
add_subdirectory(${CALVORENT_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The unit tests that apply to Windows: all test files but those that drive POSIX
# processes (fork, wait, kill) or set file times through POSIX calls; the Windows
# locks are checked end to end below.
file(GLOB UNIT_TEST_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*_test.cpp)
set(CALVORENT_WINDOWS_SKIP_TESTS locks_test.cpp reload_test.cpp)
foreach(skip IN LISTS CALVORENT_WINDOWS_SKIP_TESTS)
  list(FILTER UNIT_TEST_SRCS EXCLUDE REGEX ".*/${skip}$")
endforeach()
file(GLOB WINDOWS_TEST_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
add_executable(unit_tests ${UNIT_TEST_SRCS} ${WINDOWS_TEST_SRCS})
target_compile_options(unit_tests PRIVATE ${CALVORENT_WARNINGS})
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(unit_tests PRIVATE calvorent_cli GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_options(unit_tests PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/posix_compat.hpp)

# One Wine process for the whole binary: a process per test would spend most of its
# time starting Wine. Cases that cannot hold on Windows are filtered out by name:
# file names that differ only in case (one file on Windows), symbolic links (need a
# privilege), POSIX paths and error texts (Windows words them its own way), zone rules
# given as IANA names in TZ (the C runtime of Windows reads only the simple TZ form), and
# a test whose threads read the lease file while others replace it: on Windows an open
# reader holds off the replacing rename, so the test's own reads would disturb the writes
# it checks (the store's logic is the same on both systems and checked on Linux), and
# key tests that compare with the openssl command, which Windows does not have.
set(windows_not_applicable
    LicensesDir.LoadsInByteOrderOfNames
    LicensesDir.LinksAreReadThroughAndSkippedWhenUnreadable
    LicensesDir.MissingDirectoryFailsWithListingError
    LicenseFile.LoadReportsReadAndParseErrors
    HttpServer.ListenErrors
    ServePaths.CleanPath
    EvalSymlinks.FailuresNameTheProblem
    EvalSymlinks.RelativeStaysRelativeAndAbsoluteLinksLeadOut
    License.DaysUntilExpiryAcrossShortDaylightSavingDay
    Time.LocalMidnightHonoursTZ
    StoreWritesTest.EveryChangeIsOnDiskWhenItsOperationReturns
    CryptoTest.ReadsOpensslKeysAndKidMatchesOpensslDigest
    CryptoTest.MalformedKeysNameTheirFault)
list(JOIN windows_not_applicable ":" windows_negative)
set(CALVORENT_WINDOWS_TEST_FILTER "*-${windows_negative}")
add_test(NAME windows.unit_tests COMMAND unit_tests --gtest_filter=${CALVORENT_WINDOWS_TEST_FILTER})
set_tests_properties(windows.unit_tests PROPERTIES TIMEOUT 300)

# End to end: the real Windows executable under Wine, driven over loopback HTTP.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# A shell script at `out` that runs `target` under Wine with the build's own prefix.
function(calvorent_wine_wrapper out target)
  file(GENERATE OUTPUT ${out}
       CONTENT "#!/usr/bin/env bash\nexec '${CMAKE_SOURCE_DIR}/scripts/wine-run.sh' '${CMAKE_BINARY_DIR}/wineprefix' '$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
set(wine_bin ${CMAKE_BINARY_DIR}/calvorent-license-server-wine.sh)
calvorent_wine_wrapper(${wine_bin} calvorent-license-server)
add_test(NAME windows.e2e
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_windows_e2e
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.e2e PROPERTIES
  ENVIRONMENT "CALVORENT_BIN=${wine_bin};PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 600)

# Signed licenses and grants: the Windows build against openssl on Linux.
add_test(NAME windows.signed
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_windows_signed
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.signed PROPERTIES
  ENVIRONMENT "CALVORENT_BIN=${wine_bin};PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 600)

# The Windows service under Wine's service manager (sc.exe of the same prefix).
add_test(NAME windows.service
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_windows_service
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.service PROPERTIES
  ENVIRONMENT "CALVORENT_BIN=${wine_bin};CALVORENT_EXE=$<TARGET_FILE:calvorent-license-server>;CALVORENT_WINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;CALVORENT_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 600)

# The client library's DLL under Wine against the Linux server: the C test program of
# tests/client linked to calvorent-client.dll, with and without a vendor key
# (verification through CNG), over http:// and https:// (Schannel; the Windows store of
# the prefix is used as in windows.https). The Linux server is the one of the native
# build.
add_executable(client_driver_c ${CMAKE_CURRENT_SOURCE_DIR}/client/client_driver.c)
target_link_libraries(client_driver_c PRIVATE calvorent_client_shared)
target_compile_options(client_driver_c PRIVATE -Wall -Wextra -Wpedantic)
# Next to calvorent-client.dll, where Windows looks for it.
set_target_properties(client_driver_c PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CALVORENT_LINUX_BIN ${CMAKE_SOURCE_DIR}/build/calvorent-license-server
    CACHE FILEPATH "The Linux executable the Windows client tests run against")
set(wine_client_driver ${CMAKE_BINARY_DIR}/client-driver-wine.sh)
calvorent_wine_wrapper(${wine_client_driver} client_driver_c)
add_test(NAME windows.client
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_windows_client
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.client PROPERTIES
  ENVIRONMENT "CALVORENT_BIN=${CALVORENT_LINUX_BIN};CALVORENT_CLIENT_DRIVER_C=${wine_client_driver};CALVORENT_WINE_CLIENT=${wine_bin};CALVORENT_WINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;CALVORENT_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 600)

# HTTPS from the Windows client (Schannel) to the Linux server with certificates of a
# private CA: trusted through --ca-file and through the prefix's Root store, refused
# when untrusted, wrongly named or out of date.
add_test(NAME windows.https
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_windows_https
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.https PROPERTIES
  ENVIRONMENT "CALVORENT_BIN=${CALVORENT_LINUX_BIN};CALVORENT_WINE_CLIENT=${wine_bin};CALVORENT_WINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;CALVORENT_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 900)
