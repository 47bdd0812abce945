# Device I/O, files and their locks, and the client end of the control channel (kernel32), and the security calls that
# ask for the right to administer (advapi32). One shared library, so that every part of a program
# sees one table of open handles.
add_library(torv_win32_io SHARED
  ${CMAKE_CURRENT_LIST_DIR}/win32_addr32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_caller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_file_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_ntdll.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_ntstatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_security.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_time.cpp)
target_link_libraries(torv_win32_io PUBLIC torv_win32_base torv_include Threads::Threads)
