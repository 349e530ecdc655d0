// Everything of OPC Common, Data Access and Alarms and Events in one include.
#pragma once

#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_categories.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_props.h"
#include "platform/opc/opc_quality.h"
