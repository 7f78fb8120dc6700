// List forms live with the other forms.
#pragma once
#include "src/value.h"
