/* Built as C: every public header must compile and link from a C program. */
#include "array_list.h"
#include "command.h"
#include "engine.h"
#include "fifo.h"
#include "hashmap.h"
#include "in_stream.h"
#include "ioloop_linux.h"
#include "linked_list.h"
#include "message.h"
#include "out_stream.h"
#include "queue.h"
#include "types.h"
#include "utils.h"

int main(void) {
    kelvo_message_t* message = kelvo_message_create("c");
    int ok = message != NULL && message->size == 2;
    kelvo_message_destroy(&message);
    return ok && message == NULL ? 0 : 1;
}
