# Test programs of the Windows build. They run under
# CMAKE_CROSSCOMPILING_EMULATOR (wine64), and are listed when ctest starts
# rather than when they are built, so that building needs no emulator.

# A helper the tests start as a second process: it holds a lock, or writes
# down the arguments it was given, or tells whether a vault entry exists, or
# puts a root into the machine's trusted root store and takes it out again.
add_executable(windows_test_helper platform/windows/windows_test_helper.cpp)
target_link_libraries(windows_test_helper PRIVATE vlq_platform crypt32)
target_include_directories(windows_test_helper PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(windows_platform_tests
  platform/file_lock_test.cpp
  platform/files_test.cpp
  platform/windows/afd_sockets_test.cpp
  platform/windows/browser_test.cpp
  platform/windows/command_line_test.cpp
  platform/windows/credential_manager_vault_test.cpp
  platform/windows/data_dirs_test.cpp
  platform/windows/listener_test.cpp
  platform/windows/lock_file_ex_test.cpp
  platform/windows/system_proxy_test.cpp
  platform/windows/win32_files_test.cpp
  support/binary_stdout.cpp
)
target_link_libraries(windows_platform_tests PRIVATE vlq_platform advapi32 shell32 ws2_32
                                                     GTest::gtest GTest::gtest_main)
target_include_directories(windows_platform_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The program itself is started too, with a command line no Linux launcher
# could give it.
add_dependencies(windows_platform_tests windows_test_helper vlq-connector)
gtest_discover_tests(windows_platform_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     WORKING_DIRECTORY $<TARGET_FILE_DIR:windows_test_helper>)

# The fakes the HTTP client's tests use.
add_library(vlq_test_support STATIC
  support/fake_upstream.cpp
  support/untrusted_tls_server.cpp
)
target_link_libraries(vlq_test_support PUBLIC vlq_platform vlq_http_client OpenSSL::SSL)
target_include_directories(vlq_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(http_client_tests
  http/client/client_head_test.cpp
  http/client/client_test.cpp
  http/client/loop_clients_test.cpp
  http/client/proxy_settings_test.cpp
  http/client/trust_anchors_test.cpp
)
target_link_libraries(http_client_tests PRIVATE vlq_http_client vlq_test_support CURL::libcurl
                                                crypt32 GTest::gtest GTest::gtest_main)
target_compile_definitions(http_client_tests PRIVATE
  VLQ_PACKAGE_ROOT_COUNT=${VLQ_PACKAGE_ROOT_COUNT})
gtest_discover_tests(http_client_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
