// Making the agent CLIs call back into this program through their hook systems.
#pragma once

#include "provider/hooks/antigravity.h"
#include "provider/hooks/codex.h"
#include "provider/hooks/commands.h"
#include "provider/hooks/system_prompt.h"
