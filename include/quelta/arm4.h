/* The ARM 4.0 calls the module makes of an agent library, with the types they
 * take. Shared by the module's binding and the agent stand-in of
 * standins/arm4; an agent for the module exports these C symbols.
 *
 * Results: 0 success, negative an error, positive a warning.
 * Handles are 64-bit numbers chosen by the agent; 0 is never a valid one. */
#ifndef QUELTA_ARM4_H
#define QUELTA_ARM4_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t arm_error_t;
typedef int64_t arm_handle_t;

#define ARM_CORR_MAX_LENGTH 512
#define ARM_MSG_BUFFER_LENGTH 256

/* Transaction status of arm_stop_transaction. */
#define ARM_STATUS_GOOD 0
#define ARM_STATUS_ABORTED 1
#define ARM_STATUS_FAILED 2
#define ARM_STATUS_UNKNOWN 3

/* An application or transaction-class id, assigned by the agent. */
typedef struct arm_id {
  uint8_t bytes[16];
} arm_id_t;

/* A correlator: its first two bytes hold its total length, big-endian; the
 * rest is the agent's own. */
typedef struct arm_correlator {
  uint8_t opaque[ARM_CORR_MAX_LENGTH];
} arm_correlator_t;

/* When the request arrived, in the agent's own form. */
typedef struct arm_arrival_time {
  int64_t opaque[2];
} arm_arrival_time_t;

typedef struct arm_property {
  const char* name;
  const char* value;
} arm_property_t;

typedef arm_error_t (*arm_register_application_fn)(const char* app_name, const arm_property_t* identity,
                                                   int32_t identity_count, int32_t flags, arm_id_t* app_id);
typedef arm_error_t (*arm_destroy_application_fn)(const arm_id_t* app_id, int32_t flags);
typedef arm_error_t (*arm_start_application_fn)(const arm_id_t* app_id, const char* group_name,
                                                const char* instance_name, int32_t flags,
                                                arm_handle_t* app_handle);
typedef arm_error_t (*arm_register_transaction_fn)(const arm_id_t* app_id, const char* tran_name,
                                                   const char* const* context_names, int32_t context_count,
                                                   int32_t flags, arm_id_t* tran_id);
/* parent and arrival may be null; context_values has context_count entries,
 * each may be null. */
typedef arm_error_t (*arm_start_transaction_fn)(arm_handle_t app_handle, const arm_id_t* tran_id,
                                                const arm_correlator_t* parent, int32_t flags,
                                                const char* const* context_values, int32_t context_count,
                                                const arm_arrival_time_t* arrival, arm_handle_t* tran_handle,
                                                arm_correlator_t* current);
typedef arm_error_t (*arm_stop_transaction_fn)(arm_handle_t tran_handle, int32_t status, int32_t flags);
typedef arm_error_t (*arm_update_transaction_fn)(arm_handle_t tran_handle, int32_t flags);
typedef arm_error_t (*arm_discard_transaction_fn)(arm_handle_t tran_handle, int32_t flags);
typedef arm_error_t (*arm_block_transaction_fn)(arm_handle_t tran_handle, int32_t flags,
                                                arm_handle_t* block_handle);
typedef arm_error_t (*arm_unblock_transaction_fn)(arm_handle_t tran_handle, arm_handle_t block_handle,
                                                  int32_t flags);
typedef arm_error_t (*arm_bind_thread_fn)(arm_handle_t tran_handle, int32_t flags);
typedef arm_error_t (*arm_unbind_thread_fn)(arm_handle_t tran_handle, int32_t flags);
typedef arm_error_t (*arm_report_transaction_fn)(arm_handle_t app_handle, const arm_id_t* tran_id, int32_t status,
                                                 int64_t response_time_ns, const arm_correlator_t* parent,
                                                 int32_t flags, arm_correlator_t* current);
typedef arm_error_t (*arm_generate_correlator_fn)(arm_handle_t app_handle, const arm_id_t* tran_id,
                                                  const arm_correlator_t* parent, int32_t flags,
                                                  arm_correlator_t* current);
typedef arm_error_t (*arm_get_correlator_length_fn)(const arm_correlator_t* correlator, int16_t* length);
typedef arm_error_t (*arm_get_correlator_flags_fn)(const arm_correlator_t* correlator, int32_t which,
                                                   int32_t* value);
typedef arm_error_t (*arm_get_arrival_time_fn)(arm_arrival_time_t* arrival);
/* message holds at least ARM_MSG_BUFFER_LENGTH bytes. */
typedef arm_error_t (*arm_get_error_message_fn)(int32_t charset, arm_error_t code, char* message);
typedef arm_error_t (*arm_is_charset_supported_fn)(int32_t charset, int32_t* supported);

#ifdef __cplusplus
}
#endif

#endif
