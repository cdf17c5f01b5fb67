/*
 * Defines the settings with the defaults that hold without options.
 */
#include "runtime/settings.h"

FILE *text = stdout;
int ask_for_desc = 0;
int strip_banners = 0;
int test_only = 0;
int json_report = 0;
const char *desc_charset = nullptr;
