/* A lab's own program: reads the board's identity on the simulated bus. */
#include <stdio.h>
#include <stdlib.h>

#include <korvan.h>
#include <tavlo.h>

int main(void) {
    char id[TAVLO_PROD_ID_SIZE];
    setenv("KORVAN_PORT", "sim", 1);
    if (KORVAN_Open() != 0 || TAVLO_Prod_ID(id) != 0) {
        fprintf(stderr, "%s: %s\n", KORVAN_ErrorMessage(), KORVAN_IO_ErrorMessage());
        return 1;
    }
    printf("%s\n", id);
    return 0;
}
