/*
 * Checks that the encoding header builds on its own in an otherwise empty program.
 */
#include "rift_foundation/models/encoding.hpp"
int main(){}
