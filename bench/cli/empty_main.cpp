// Starts and exits, with the libraries tavlo loads: the floor of a tavlo run.
#include <korvan.h>
#include <tavlo.h>

int main() {
    // Calls into both libraries so the linker keeps them, as in tavlo.
    return TAVLO_Version() == 0 || KORVAN_Version() == 0;
}
