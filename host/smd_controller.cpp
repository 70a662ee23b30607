/*
 * Defines the virtual destructor out of line, for deletion through the base.
 */
#include "smd_controller.h"

SMDController::~SMDController() = default;
