// List forms live with the other forms.
#pragma once
#include "reader/form.h"
