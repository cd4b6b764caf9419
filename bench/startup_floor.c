/* The least a program that starts for one message could cost: statically linked C, no runtime
 * to set up beyond the C library's own. Without arguments it ends at once (the floor of a start);
 * with "<port> <sender> <body>" it does what kiv send does on the wire to a listening agent:
 * connect to 127.0.0.1:<port>, write one frame (4-byte big-endian length, then
 * "__REPLY_TO__:<sender>\n<body>\n"), end its side and wait for the agent's orderly close.
 * It reads no registry and checks no peer: those are the agent program's own work. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n <= 0) return 0;
        bytes += n;
        size -= (size_t)n;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc == 1) return 0;
    if (argc != 4) return 2;
    static char frame[65536];
    const int text = snprintf(frame + 4, sizeof frame - 4, "__REPLY_TO__:%s\n%s\n", argv[2], argv[3]);
    if (text < 0 || (size_t)text >= sizeof frame - 4) return 2;
    for (int i = 0; i < 4; ++i) frame[i] = (char)(((unsigned)text >> (8 * (3 - i))) & 0xFF);

    struct sockaddr_in agent;
    memset(&agent, 0, sizeof agent);
    agent.sin_family = AF_INET;
    agent.sin_port = htons((unsigned short)atoi(argv[1]));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&agent, sizeof agent) != 0) return 1;
    if (!write_all(fd, frame, (size_t)text + 4)) return 1;
    shutdown(fd, SHUT_WR);
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    close(fd);
    return n == 0 ? 0 : 1;
}
