/*
 * Empty definitions: the destructor does nothing, and startConvertor ignores both arguments.
 */
#include "Convertor.h"

Convertor::~Convertor() {}

void startConvertor(const char*, const char*) {}
