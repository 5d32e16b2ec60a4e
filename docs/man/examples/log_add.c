/* Writing log lines in the library's form, and the two library-wide values. */
#include <stdio.h>

#include <quor.h>

int main(void)
{
    /* Lines reach a pipe or file only when standard output is flushed;
       line buffering makes a daemon's log appear as it is written. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    log_add(3, "<%s> cannot open %s", "main", "/etc/app.conf");
    log_add(7, "<%s> %d clients", "main", 3);
    log_add(5, "<%s> level 5 has no prefix of its own", "main");

    quor_board_state = 2;
    printf("board state %d, syslog_use %d\n", quor_board_state, quor_syslog_use_get());
    return 0;
}
