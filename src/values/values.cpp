#include "values.h"
int describedFields(FieldKey*, int) { return 0; }
