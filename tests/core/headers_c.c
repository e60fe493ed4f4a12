/* Built as C: every public header must compile and link from a C program. */
#include "array_list.h"
#include "auth.h"
#include "command.h"
#include "engine.h"
#include "fifo.h"
#include "hashmap.h"
#include "in_stream.h"
#include "ioloop_linux.h"
#include "lease.h"
#include "linked_list.h"
#include "message.h"
#include "out_stream.h"
#include "queue.h"
#include "transport.h"
#include "types.h"
#include "utils.h"

int main(void) {
    kelvo_message_t* message = kelvo_message_create("c");
    int ok = message != NULL && message->size == 2;
    kelvo_message_destroy(&message);
    ok = ok && message == NULL;

    static const unsigned char zero_key[16];
    kelvo_hashmap_t* names = kelvo_hashmap_str_keyed_create();
    char name[] = "prices";
    ok = ok && names != NULL && kelvo_hashmap_put(names, name, name) == NULL &&
         kelvo_hashmap_get(names, name) == name &&
         str_hash_siphash13(name, 6, zero_key) == UINT64_C(0xbb4975b32c2ee1cf);
    kelvo_hashmap_destroy(&names, NULL, NULL);

    /* A plain transport is the socket itself: no TLS, nothing pending. */
    kelvo_transport_t* plain = kelvo_transport_create(-1, NULL, NULL);
    ok = ok && plain != NULL && kelvo_transport_is_tls(plain) == 0 && kelvo_transport_ready(plain) == 1 &&
         kelvo_transport_pending(plain) == 0;
    kelvo_transport_destroy(&plain);
    ok = ok && plain == NULL;

    /* Linked, not called: this program writes nothing. */
    void (*diag)(const char*) = kelvo_diag_line;
    ok = ok && diag != NULL;
    return ok ? 0 : 1;
}
