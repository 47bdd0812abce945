# The active-passive multipath core, built once per fork (Mpm, Mpap). A fork calls
#   mpm_add_fork(<library> PROFILE <dir holding mp_fork_profile.h> SOURCES <the fork's own files>)
# and gets one static library: the core compiled against its profile (every core symbol in the
# profile's namespace) together with the fork's own sources.
set(MPM_CORE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MPM_CORE_SOURCES
  ${MPM_CORE_DIR}/mpm_gate.cpp
  ${MPM_CORE_DIR}/mpm_array.cpp
  ${MPM_CORE_DIR}/mpm_objects.cpp
  ${MPM_CORE_DIR}/mpm_timers.cpp
  ${MPM_CORE_DIR}/mpm_paths.cpp
  ${MPM_CORE_DIR}/mpm_recognize.cpp
  ${MPM_CORE_DIR}/mpm_volume_device.cpp
  ${MPM_CORE_DIR}/mpm_send.cpp
  ${MPM_CORE_DIR}/mpm_path_state.cpp
  ${MPM_CORE_DIR}/mpm_test_path.cpp
  ${MPM_CORE_DIR}/mpm_proactive.cpp
  ${MPM_CORE_DIR}/mpm_assign.cpp
  ${MPM_CORE_DIR}/mpm_choose.cpp
  ${MPM_CORE_DIR}/mpm_dispatch.cpp
  ${MPM_CORE_DIR}/mpm_complete.cpp
  ${MPM_CORE_DIR}/mpm_test_daemon.cpp
  ${MPM_CORE_DIR}/mpm_parked.cpp
  ${MPM_CORE_DIR}/mpm_periodic.cpp
  ${MPM_CORE_DIR}/mpm_names.cpp
  ${MPM_CORE_DIR}/mpm_iocmd.cpp
  ${MPM_CORE_DIR}/mpm_iocmd_array.cpp
  ${MPM_CORE_DIR}/mpm_iocmd_dio.cpp
  ${MPM_CORE_DIR}/mpm_iocmd_info.cpp
  ${MPM_CORE_DIR}/mpm_iocmd_path.cpp
  ${MPM_CORE_DIR}/mpm_iocmd_mode.cpp
  ${MPM_CORE_DIR}/mpm_reserve.cpp
  ${MPM_CORE_DIR}/../../mp/shared/mp_reserve.cpp
  ${MPM_CORE_DIR}/../../mp/core/mp_iocmd_record.cpp
  ${MPM_CORE_DIR}/mpm_init.cpp
  ${MPM_CORE_DIR}/mpm_entry.cpp)
# The midrange family's own identity (the claim by its pages, the owner test, the SP hang and
# upgrade checks that read its owner page, the Basic Failover set read from its pages): the
# sources of a fork whose profile sets MP_PROFILE_ARRAY_MODULES 0; a fork with array modules
# brings its own.
set(MPM_IDENTITY_SOURCES
  ${MPM_CORE_DIR}/mpm_claim.cpp
  ${MPM_CORE_DIR}/mpm_owner.cpp
  ${MPM_CORE_DIR}/mpm_sp_check.cpp
  ${MPM_CORE_DIR}/mpm_failover.cpp)

include(${MPM_CORE_DIR}/../../mp/shared/mp_shared.cmake)

function(mpm_add_fork library)
  cmake_parse_arguments(F "" "PROFILE" "SOURCES;INCLUDES" ${ARGN})
  add_library(${library} STATIC ${MPM_CORE_SOURCES} ${MP_SHARED_SOURCES} ${F_SOURCES})
  target_include_directories(${library} PRIVATE ${F_PROFILE} ${MPM_CORE_DIR} ${MP_SHARED_DIR} ${F_INCLUDES})
  target_link_libraries(${library} PUBLIC torv_include torv_base)
endfunction()
