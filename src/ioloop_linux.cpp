#include "ioloop_linux.h"

// Placeholder bodies: this module is being written.

kelvo_ioloop_t* kelvo_ioloop_create(kelvo_engine_t* engine, const char* protocol, const char* host, int port, int num_threads) { return {}; }
int kelvo_ioloop_run(kelvo_ioloop_t* base) { return {}; }
int kelvo_ioloop_stop(kelvo_ioloop_t* base) { return {}; }
int kelvo_ioloop_is_stopping(kelvo_ioloop_t* base) { return {}; }
int kelvo_ioloop_destroy(kelvo_ioloop_t** base) { return {}; }
int kelvo_ioloop_create_socket(kelvo_ioloop_ex_t* ioloop) { return {}; }
int kelvo_ioloop_create_epoll(kelvo_ioloop_ex_t* ioloop) { return {}; }
int kelvo_ioloop_client_connect(kelvo_ioloop_ex_t* ioloop, int epollfd) { return {}; }
int kelvo_ioloop_client_read(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) { return {}; }
int kelvo_ioloop_client_write(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) { return {}; }
int kelvo_ioloop_client_close(kelvo_ioloop_ex_t* ioloop, int epollfd, kelvo_remote_client_t* client) { return {}; }
void* kelvo_ioloop_main_loop(void* data) { return {}; }
void* kelvo_ioloop_child_loop(void* base) { return {}; }
void kelvo_ioloop_destroy_message(void* data) {}
int create_socket(const char* host, int port) { return {}; }
int make_socket_non_blocking(int fd) { return {}; }
int epoll_modify(int epollfd, int operation, int fd, uint32_t events, void* data) { return {}; }
