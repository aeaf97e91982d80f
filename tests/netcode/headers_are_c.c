/* The netcode's headers are plain C: this file includes each of them into a C translation unit
 * and takes the address of a function from each, so the build fails when one stops being C. */
#include "netcode/rbe_snap_ring.h"
#include "netcode/tarn_hash_confirm.h"
#include "netcode/tarn_input_contract.h"
#include "netcode/tarn_input_history.h"
#include "netcode/tarn_input_sample.h"
#include "netcode/tarn_netsim.h"
#include "netcode/tarn_os.h"
#include "netcode/tarn_proto.h"
#include "netcode/tarn_rb_driver.h"
#include "netcode/tarn_rb_frame.h"
#include "netcode/tarn_ring.h"
#include "netcode/tarn_rollback.h"
#include "netcode/tarn_sched.h"
#include "netcode/tarn_session.h"
#include "netcode/tarn_session_control.h"
#include "netcode/tarn_transport.h"

int netcode_headers_are_c(void);

int netcode_headers_are_c(void) {
    typedef void (*Entry)(void);
    const Entry entries[] = {(Entry)&rbe_snap_ring_create, (Entry)&tarn_netsim_create, (Entry)&tarn_os_startup,
                             (Entry)&tarn_proto_decode, (Entry)&tarn_transport_init, (Entry)&tarn_ring_clear,
                             (Entry)&tarn_session_create, (Entry)&tarn_session_take_rb_sync,
                             (Entry)&tarn_hc_note_local, (Entry)&tarn_input_contract_stick_replace_decide,
                             (Entry)&tarn_ih_put, (Entry)&tarn_rb_create, (Entry)&tarn_sched_bind,
                             (Entry)&tarn_rb_driver_start};
    TarnMessage message;
    TarnTransport transport;
    (void)message;
    (void)transport;
    return (int)(sizeof entries / sizeof entries[0]);
}
