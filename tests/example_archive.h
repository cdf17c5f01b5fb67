// The example archive shipped in examples/hello.dms, as the writer makes it.
#pragma once

#include <string>

#include "tests/support.h"

inline std::string example_description() {
  return "       dizscan example archive\r\n"
         "  Two small tracks and this FILE_ID.DIZ,\r\n"
         "  stored as DMS record 80.\r\n";
}

inline std::string example_archive() {
  using testing_support::DmsBuilder;
  return DmsBuilder()
      .info("dizscan example")
      .add(0, std::string(64, '\x00'))
      .add(1, std::string(64, '\xAA'))
      .add(80, example_description())
      .bytes();
}
