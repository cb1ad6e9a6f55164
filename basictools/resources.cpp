/*
 * Out-of-line defaulted constructor and destructor for the Resources singleton.
 */
#include "basictools/resources.h"

namespace Velmora
{
Resources::Resources() = default;

Resources::~Resources() = default;
} // namespace Velmora
