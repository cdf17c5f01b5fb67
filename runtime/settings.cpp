/*
 * Gives the shared message stream its starting value, standard output.
 */
#include "runtime/settings.h"

// Static initialisers in other files may run before this is set.
FILE *text = stdout;
