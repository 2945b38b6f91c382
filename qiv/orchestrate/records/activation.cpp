// The one compiled reader and writer of the forms of activation.hpp.
#include "qiv/orchestrate/records/activation.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::FrozenSelection);
QIV_RECORD_DEFINE(qiv::orchestrate::WebhookSnapshot);
QIV_RECORD_DEFINE(qiv::orchestrate::Activation);
QIV_RECORD_DEFINE(qiv::orchestrate::PreparedActivation);
QIV_RECORD_DEFINE(qiv::orchestrate::WebhookConnection);
QIV_RECORD_DEFINE(qiv::orchestrate::WebhookEndpoint);
QIV_RECORD_DEFINE(qiv::orchestrate::WebhookSetupReceipt);
