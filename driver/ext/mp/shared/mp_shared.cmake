# What the active-active and active-passive multipath cores both use: the host-request
# classifier, request outcomes saved and restored, the paging-retry decision, the path costs and
# the steps of driver entry and the path's own device. It takes devices, requests and
# small view records, never a core's objects, and each fork compiles it into its own namespace
# (MP_NS of the fork's "mp_fork_profile.h"): a core's fork function adds MP_SHARED_SOURCES and
# MP_SHARED_DIR to its library.
set(MP_SHARED_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MP_SHARED_SOURCES
  ${MP_SHARED_DIR}/mp_classify.cpp
  ${MP_SHARED_DIR}/mp_saved_result.cpp
  ${MP_SHARED_DIR}/mp_paging.cpp
  ${MP_SHARED_DIR}/mp_path_cost.cpp
  ${MP_SHARED_DIR}/mp_scsi_command.cpp
  ${MP_SHARED_DIR}/mp_driver_entry.cpp
  ${MP_SHARED_DIR}/mp_path_device.cpp)
# The array modules and the excluded-device list, for the forks whose volumes modules name: such
# a fork adds these to its own sources.
# MP_SHARED_LAM_LIST_SOURCES alone serve a fork with modules of its own (its profile defines
# MP_PROFILE_OWN_LAM_DESCRIPTOR): the list, the state commands and the excluded-device list.
set(MP_SHARED_LAM_LIST_SOURCES
  ${MP_SHARED_DIR}/mp_lam_list.cpp
  ${MP_SHARED_DIR}/mp_excluded.cpp)
set(MP_SHARED_LAM_SOURCES
  ${MP_SHARED_LAM_LIST_SOURCES}
  ${MP_SHARED_DIR}/mp_lam.cpp
  ${MP_SHARED_DIR}/mp_lam_modules.cpp)
# The host's registrations fanned out, saved and replayed, and the translation of SCSI-2
# reservations into persistent reservations: for the forks that keep registrations per volume.
set(MP_SHARED_RESERVE_SOURCES
  ${MP_SHARED_DIR}/mp_reserve.cpp
  ${MP_SHARED_DIR}/mp_pr_translate.cpp)
