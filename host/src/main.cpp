// Process entry of drevanto.
#include "lib/drevanto.hpp"

int main() { drevanto::run(); }
