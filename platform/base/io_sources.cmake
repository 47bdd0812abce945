# The request and device half of the stand-in base: requests and their outcomes, native devices
# over their targets, the device stack and ids, the base's own commands, host requests, the worker threads, and the
# identity helpers of the high-end array family.
set(TORV_BASE_IO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/io_workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deviceid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_taking.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity.cpp)
