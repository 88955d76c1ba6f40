/*
 * Ends the chain of class-name tests that subclasses pass upwards.
 */
#include "base/Object.h"

bool Object::instanceOf(std::string_view className) const { return className == "Object"; }
