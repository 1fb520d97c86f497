// The certificate list's rows and fields, and the store's state.
#include "tools/tokenmgr/cert_view.h"

#include "tools/common/cert_store.h"
#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
namespace {
// Turns a token's details into list rows, the fields of one row, the answer to a store request and
// the colours of the state column. CertRowsOf walks the containers and lets PairRow fill a row for
// each pair in use. A row keeps indexes into the containers, not copies, so FieldsOf needs the
// same TokenDetails the rows were built from. PaintValidity finds a row by its position in the
// list, so list and rows must keep one order.
constexpr int kStateColumn = 4;
constexpr COLORREF kExpiredColour = RGB(0xC0, 0x00, 0x00);
constexpr COLORREF kExpiresSoonColour = RGB(0xB0, 0x60, 0x00);

// Without a readable certificate the row stops after the third cell, which then holds the reason,
// and its validity stays empty.
CertRow PairRow(const TokenDetails& details, int container, int pair, const CivilTime& now) {
  const ContainerInfo& info = details.containers[container];
  const KeyPairInfo& keys = info.pairs[pair];
  CertRow row{container, pair, {Widen(info.name), KeyPairText(pair == 1)}, std::nullopt};
  if (keys.certificate.empty()) {
    row.cells.push_back(Text(kTextNoCertificate));
  } else if (!keys.facts) {
    row.cells.push_back(Text(kTextCertUnreadable));
  } else {
    const CertFacts& facts = *keys.facts;
    row.cells.push_back(facts.issuedTo);
    // Shown in local time, while the state is judged on the UTC values, as now is UTC too.
    row.cells.push_back(DateText(LocalTime(facts.notAfter)));
    row.cells.push_back(ValidityText(facts.notBefore, facts.notAfter, now));
    row.validity = JudgeValidity(facts.notBefore, facts.notAfter, now);
  }
  // Decoding plays no part here: a certificate whose facts are missing can still be usable.
  row.usable = !keys.certificate.empty() && vel::tools::ProviderReaches(info.name);
  // The store is searched only for a usable certificate, as && stops before it otherwise.
  row.registered = row.usable && vel::tools::IsRegistered(vel::tools::PairCertificate(
                                     info.name, pair == 1, keys.certificate));
  return row;
}
}  // namespace

std::wstring Widen(const std::string& text) {
  // The length is passed without a terminating null, so none ends up in the result; empty text
  // gives length 0 and an empty string.
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

CertRows CertRowsOf(const TokenDetails& details, const CivilTime& now) {
  CertRows rows;
  for (int c = 0; c < static_cast<int>(details.containers.size()); ++c) {
    const ContainerInfo& container = details.containers[c];
    bool any = false;
    for (int pair = 0; pair < 2; ++pair) {
      // A certificate without its key still gets a row, and so does a key without a certificate.
      if (!container.pairs[pair].keyPresent && container.pairs[pair].certificate.empty()) continue;
      rows.push_back(PairRow(details, c, pair, now));
      any = true;
    }
    if (!any) rows.push_back({c, -1, {Widen(container.name), Text(kTextNoKeyPair)}, std::nullopt});
  }
  return rows;
}

CertFields FieldsOf(const TokenDetails& details, const CertRow& row) {
  if (row.pair < 0) return CertFields{};
  const KeyPairInfo& keys = details.containers[row.container].pairs[row.pair];
  if (!keys.facts) return CertFields{};
  const CertFacts& facts = *keys.facts;
  const std::wstring from = DateTimeText(LocalTime(facts.notBefore));
  const std::wstring to = DateTimeText(LocalTime(facts.notAfter));
  return {facts.subject, facts.issuer, FormatText(kTextValidRange, from.c_str(), to.c_str()),
          ThumbprintText(facts.sha1), Text(row.registered ? kTextYes : kTextNo)};
}

std::wstring StoreReplyText(const StoreReply& reply) {
  if (reply.read == ReadResult::kRemoved) return Text(kTextRemoved);
  if (reply.read == ReadResult::kFailed) return Text(kTextTokenUnreadable);
  // The order matters: the counts and the outcome are looked at only once the token has been read.
  if (reply.certificates == 0) return Text(kTextNothingToRegister);
  if (!reply.outcome.Succeeded())
    return FormatText(kTextStoreFailed, static_cast<int>(reply.outcome.error));
  const int changed = static_cast<int>(reply.outcome.changes.size());
  if (!reply.registering && changed == 0) return Text(kTextNothingRegistered);
  if (changed == 1) return Text(reply.registering ? kTextRegisteredOne : kTextUnregisteredOne);
  return FormatText(reply.registering ? kTextRegisteredCount : kTextUnregisteredCount, changed);
}

// The list asks in stages: the answers for the whole list and for a row request a further call for
// each cell, without which no single column could be coloured.
LRESULT PaintValidity(NMLVCUSTOMDRAW& draw, const CertRows& rows) {
  switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      const auto row = static_cast<std::size_t>(draw.nmcd.dwItemSpec);
      // Set anew for each cell, since a colour given to one cell would carry over to those drawn
      // after it.
      draw.clrText = GetSysColor(COLOR_WINDOWTEXT);
      if (draw.iSubItem != kStateColumn || row >= rows.size() || !rows[row].validity)
        return CDRF_DODEFAULT;
      const Validity validity = *rows[row].validity;
      if (validity == Validity::kExpired || validity == Validity::kNotYetValid)
        draw.clrText = kExpiredColour;
      else if (validity == Validity::kExpiresSoon)
        draw.clrText = kExpiresSoonColour;
      return CDRF_NEWFONT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}
}  // namespace tokenmgr
