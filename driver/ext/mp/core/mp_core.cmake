# The active-active multipath core, built once per fork. A fork calls
#   mp_add_fork(<library> PROFILE <dir holding mp_fork_profile.h> SOURCES <the fork's own files>)
# and gets one static library: the core compiled against its profile (every core symbol in the
# profile's namespace) together with the fork's own sources. The profile and core headers stay
# private to the library, so several forks link into one host.
set(MP_CORE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MP_CORE_SOURCES
  ${MP_CORE_DIR}/mp_entry.cpp
  ${MP_CORE_DIR}/mp_log.cpp
  ${MP_CORE_DIR}/mp_objects.cpp
  ${MP_CORE_DIR}/mp_policy.cpp
  ${MP_CORE_DIR}/mp_nt_request.cpp
  ${MP_CORE_DIR}/mp_nt_result.cpp
  ${MP_CORE_DIR}/mp_init.cpp
  ${MP_CORE_DIR}/mp_periodic.cpp
  ${MP_CORE_DIR}/mp_recognize.cpp
  ${MP_CORE_DIR}/mp_test_path.cpp
  ${MP_CORE_DIR}/mp_general.cpp
  ${MP_CORE_DIR}/mp_command.cpp
  ${MP_CORE_DIR}/mp_register.cpp
  ${MP_CORE_DIR}/mp_dispatch.cpp
  ${MP_CORE_DIR}/mp_complete.cpp
  ${MP_CORE_DIR}/mp_nt_paging.cpp
  ${MP_CORE_DIR}/mp_test_daemon.cpp
  ${MP_CORE_DIR}/mp_reserve_emul.cpp
  ${MP_CORE_DIR}/mp_tags.cpp
  ${MP_CORE_DIR}/mp_iocmd.cpp
  ${MP_CORE_DIR}/mp_iocmd_info.cpp
  ${MP_CORE_DIR}/mp_iocmd_mode.cpp
  ${MP_CORE_DIR}/mp_iocmd_path.cpp
  ${MP_CORE_DIR}/mp_iocmd_dio.cpp
  ${MP_CORE_DIR}/mp_iocmd_record.cpp)

include(${MP_CORE_DIR}/../shared/mp_shared.cmake)

function(mp_add_fork library)
  cmake_parse_arguments(F "" "PROFILE" "SOURCES;INCLUDES" ${ARGN})
  add_library(${library} STATIC ${MP_CORE_SOURCES} ${MP_SHARED_SOURCES} ${F_SOURCES})
  target_include_directories(${library} PRIVATE ${F_PROFILE} ${MP_CORE_DIR} ${MP_SHARED_DIR} ${F_INCLUDES})
  target_link_libraries(${library} PUBLIC torv_include torv_base)
endfunction()
