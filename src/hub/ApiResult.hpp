#pragma once

#include "ife/ApiResult.hpp"

namespace aislewing::hub {

using ife::ApiResult;

}  // namespace aislewing::hub
