// The ARM agent library, bound once per process on first use: every one of
// its 19 entry points, or none.
#pragma once

#include "quelta/arm4.h"

struct ArmLibrary {
  arm_register_application_fn registerApplication;
  arm_destroy_application_fn destroyApplication;
  arm_start_application_fn startApplication;
  arm_register_transaction_fn registerTransaction;
  arm_start_transaction_fn startTransaction;
  arm_stop_transaction_fn stopTransaction;
  arm_update_transaction_fn updateTransaction;
  arm_discard_transaction_fn discardTransaction;
  arm_block_transaction_fn blockTransaction;
  arm_unblock_transaction_fn unblockTransaction;
  arm_bind_thread_fn bindThread;
  arm_unbind_thread_fn unbindThread;
  arm_report_transaction_fn reportTransaction;
  arm_generate_correlator_fn generateCorrelator;
  arm_get_correlator_length_fn getCorrelatorLength;
  arm_get_correlator_flags_fn getCorrelatorFlags;
  arm_get_arrival_time_fn getArrivalTime;
  arm_get_error_message_fn getErrorMessage;
  arm_is_charset_supported_fn isCharsetSupported;
};

// Where the agent is looked for: an absolute path, or null for "libarm4.so"
// in the absolute directories of PATH only. Takes effect for a load not yet
// made; a path that is not absolute is refused (0).
int armLibrarySetPath(const char* path);
// The bound library, loading it on the first call that finds it; null when
// it cannot be loaded or lacks an entry point (logged each time a load is
// tried). Safe from any thread.
const ArmLibrary* armLibraryLoad();
// The bound library, or null when none was loaded; never loads.
const ArmLibrary* armLibraryGet();
