/* A program built without any hardening, for the check's own test: a stack
 * buffer and a copy of unknown length, which the stack protector and
 * _FORTIFY_SOURCE would both guard. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    char buffer[64];
    memcpy(buffer, argv[0], strlen(argv[0]) % sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    printf("%d %s\n", argc, buffer);
    return 0;
}
