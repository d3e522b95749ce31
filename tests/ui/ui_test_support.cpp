// Helpers of the dialog tests.
#include "ui_test_support.h"

std::string UiTestData(const std::string& name) { return std::string(LOADER_UI_TEST_DATA) + "/" + name; }
