#include "vekctrl.h"

int main(int argc, char **argv) {
    return vekctrl_main(argc, argv);
}
