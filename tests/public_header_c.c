/* The public header compiles as C99 and every entry point links from C. */
#include <quor.h>

#include <stdio.h>

typedef void (*entry)(void);


int main(void) {
    /* Taking every address forces the linker to resolve each exported name. */
    void (*const entries[])(void) = {
        (entry)socket_init, (entry)socket_listen, (entry)socket_accept,
        (entry)set_socket_nonblocking, (entry)socket_connect,
        (entry)socket_connect_timeo, (entry)socket_connect2,
        (entry)send_message_to_client, (entry)send_message_to_client_notruncate,
        (entry)send_ok_to_client, (entry)send_error_to_client,
        (entry)recv_message, (entry)recv_message_cred,
        (entry)mark_socket_for_cred, (entry)quor_socket_clean,
        (entry)send_message_to_server, (entry)send_message_to_server_wd,
        (entry)send_message_to_server2, (entry)send_message_to_server2_wd,
        (entry)quor_header_hton, (entry)quor_header_ntoh,
        (entry)quor_swap_src_dst, (entry)log_add, (entry)quor_syslog_use_get,
            };
    size_t i;
    quor_message_header_t h = {0};
    for (i = 0; i < sizeof entries / sizeof entries[0]; i++) {
        if (entries[i] == NULL) {
            fprintf(stderr, "entry %u is NULL\n", (unsigned)i);
            return 1;
        }
    }
    if (sizeof h != 44) return 1;
    h.src = 1;
    h.dst = 2;
    quor_swap_src_dst(&h);
    if (h.src != 2 || h.dst != 1) return 1;
    if (quor_syslog_use_get() != 1 || quor_board_state != 0) return 1;
    /* A negative descriptor is refused before anything touches the system. */
    if (send_ok_to_client(-1, &h) != -6) return 1;
    if (quor_socket_clean(-1) != -6) return 1;
    return log_add(6, "<%s> C caller", "main") == 1 ? 0 : 1;
}
