#pragma once

#include <string>

#include "basictools/CSingleton.h"

namespace Velmora
{
// The application's resources folder, shared through CSingleton<Resources>.
// Empty until the application sets it; it is expected to end with "/".
class Resources : public CSingleton<Resources>
{
public:
    Resources();
    ~Resources() override;

    std::string folder;
};
} // namespace Velmora
