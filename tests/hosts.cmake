# The test hosts. astel-testhost: the same back end behind a loopback HTTP bridge, for the browser tests,
# with the tests' recording shell as its port.
file(GLOB testhost_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/testhost/*.cpp)
add_executable(astel-testhost ${testhost_sources})
target_link_libraries(astel-testhost PRIVATE
  astel_shell astel_app astel_commands astel_net astel_events astel_ports astel_util astel_test_support)
set_target_properties(astel-testhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The host-side unit tests also need the shared host library (bridge envelope, assets, autostart entry).
if(TARGET unit_shell)
  target_link_libraries(unit_shell PRIVATE astel_shell)
endif()

# The real window's own checks (event payloads in the page, closing), run by tests/desktop/smoke.sh.
if(TARGET astel_gtk)
  add_executable(astel-window-check ${CMAKE_CURRENT_SOURCE_DIR}/desktop/window_check.cpp)
  target_include_directories(astel-window-check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(astel-window-check PRIVATE astel_gtk astel_app astel_events astel_util)
  set_target_properties(astel-window-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The tray against a StatusNotifierWatcher of the test's own, run by tests/desktop/smoke.sh.
  add_executable(astel-tray-check ${CMAKE_CURRENT_SOURCE_DIR}/desktop/tray_check.cpp)
  target_include_directories(astel-tray-check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(astel-tray-check PRIVATE astel_gtk astel_app astel_commands astel_test_peers astel_util)
  set_target_properties(astel-tray-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The window's frame under a window manager, run by tests/desktop/smoke.sh.
  add_executable(astel-frame-check ${CMAKE_CURRENT_SOURCE_DIR}/desktop/frame_check.cpp)
  target_include_directories(astel-frame-check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(astel-frame-check PRIVATE astel_gtk astel_app astel_storage astel_util)
  set_target_properties(astel-frame-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The web view's right-click menu and downloads, by real pointer input, run by tests/desktop/page_menu.sh.
  add_executable(astel-page-menu-check ${CMAKE_CURRENT_SOURCE_DIR}/desktop/page_menu_check.cpp)
  target_include_directories(astel-page-menu-check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(astel-page-menu-check PRIVATE astel_gtk astel_app astel_commands astel_test_peers astel_util)
  set_target_properties(astel-page-menu-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The umask of what the window starts and lets the user make, run by tests/desktop/umask.sh.
  add_executable(astel-umask-check ${CMAKE_CURRENT_SOURCE_DIR}/desktop/umask_check.cpp)
  target_include_directories(astel-umask-check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(astel-umask-check PRIVATE astel_gtk astel_app astel_util)
  set_target_properties(astel-umask-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

# The attachment tests also open files the way both hosts do (shell/default_handler).
if(TARGET integration_reading)
  target_link_libraries(integration_reading PRIVATE astel_shell)
endif()
