# The host-side unit tests also need the shared host library (bridge envelope, assets, autostart entry).
if(TARGET unit_shell)
  target_link_libraries(unit_shell PRIVATE astel_shell)
endif()
