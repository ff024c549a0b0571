// pantile: the desktop shell of Tessel.
#include "shell/app.h"

int main() { tessel::shell::run(); }
