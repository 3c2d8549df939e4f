// The endpoints that change a series: parse, one call to the series editor,
// answer.
#include <boost/json/array.hpp>

#include "api/handlers/common.hpp"
#include "api/handlers/json_body.hpp"
#include "api/handlers/manga_handler.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using catalogue::EditFailure;
using catalogue::EditStep;
using http::Request;
using http::Response;
using httpx::Problem;

namespace {

Response ok() {
  json::object o;
  o["ok"] = true;
  return httpx::WriteJSON(200, o);
}

// The reason is sent only when nothing was updated, and source_recorded only after an update and
// when the caller asks for it: MetadataFromSource does, RefreshMetadata does not.
json::object updateJSON(const catalogue::MetadataUpdate& u, bool withSourceRecorded) {
  json::object o;
  o["updated"] = u.updated;
  if (!u.updated) o["reason"] = u.reason;
  if (u.updated && withSourceRecorded) o["source_recorded"] = u.source_recorded;
  return o;
}

}  // namespace

// Decodes the whole body before the editor is called, so one field of the wrong kind refuses the
// request with nothing changed. The editor reports the step that failed, and the switch turns that
// step into the answer.
Response MangaHandler::SetManualMetadata(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto body = JSONBody::Parse(r.body);
  catalogue::ManualMetadata m;
  std::optional<std::vector<std::string>> unlock;
  // The test of body must come first: || stops there, which keeps the getters from dereferencing
  // an empty optional.
  if (!body || !body->String("title", m.title) || !body->String("author", m.author) ||
      !body->String("artist", m.artist) || !body->String("status", m.status) ||
      !body->String("description", m.description) || !body->Strings("genres", m.genres) ||
      !body->Strings("unlock", unlock) || !body->String("source", m.source))
    return httpx::Answer(Problem::InvalidBody);
  // Read through a local optional because Strings needs one; an absent or null key leaves m.unlock
  // as it was built.
  if (unlock) m.unlock = std::move(*unlock);

  auto done = editor_->SetManualMetadata(r.ctx, *id, m);
  if (!done) {
    const EditFailure& f = done.error();
    switch (f.step) {
      // A refusal is the client's mistake and is answered without handing on the error; the steps
      // below pass theirs to Fail along with the log.
      case EditStep::Refused:
        return httpx::Answer(Problem::InvalidSource);
      case EditStep::Unlock:
        return httpx::Fail(r, *log_, f.error, Problem::MetadataUnlockFailed);
      case EditStep::Source:
        return httpx::Fail(r, *log_, f.error, Problem::SourceSaveFailed);
      default:
        return httpx::Fail(r, *log_, f.error, Problem::MetadataSaveFailed);
    }
  }
  return ok();
}

// An unreadable body, a field of the wrong kind and a missing or empty id all get the same answer,
// because both ids are needed to find the remote series. also_cover is still checked for its kind,
// so a text there refuses the request.
Response MangaHandler::MetadataFromSource(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto body = JSONBody::Parse(r.body);
  std::string provider, remote;
  bool alsoCover = false;  // accepted; the source's cover is not taken over
  if (!body || !body->String("provider_id", provider) || !body->String("remote_manga_id", remote) ||
      !body->Bool("also_cover", alsoCover) || provider.empty() || remote.empty())
    return httpx::Answer(Problem::MissingMetadataSource);

  auto done = editor_->MetadataFromSource(r.ctx, *id, provider, remote);
  if (!done) {
    const EditFailure& f = done.error();
    switch (f.step) {
      case EditStep::Series:
        return httpx::Answer(Problem::MangaNotFound);
      case EditStep::Provider:
        return httpx::Answer(Problem::ProviderNotFound);
      // Unlike the two steps above, the error is passed on here, since the provider was found and
      // it was the remote series that failed.
      case EditStep::Remote:
        return httpx::Fail(r, *log_, f.error, Problem::RemoteMangaFailed);
      default:
        return httpx::Fail(r, *log_, f.error, Problem::MetadataSaveFailed);
    }
  }
  return httpx::WriteJSON(200, updateJSON(*done, true));
}

// Takes no body. A bad id gets this endpoint's own problem instead of the response parseID
// prepared, and a missing series has its own problem here too.
Response MangaHandler::RefreshMetadata(Request& r) {
  auto id = parseID(r);
  if (!id) return httpx::Answer(Problem::InvalidMangaID);
  auto done = editor_->RefreshMetadata(r.ctx, *id);
  if (!done) {
    const EditFailure& f = done.error();
    switch (f.step) {
      case EditStep::Series:
        return httpx::Answer(Problem::RefreshMangaNotFound);
      case EditStep::NoSources:
        return httpx::Answer(Problem::NoSources);
      default:
        return httpx::Fail(r, *log_, f.error, Problem::MetadataRefreshSaveFailed);
    }
  }
  return httpx::WriteJSON(200, updateJSON(*done, false));
}

Response MangaHandler::SetCover(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto body = JSONBody::Parse(r.body);
  int64_t page = 0;
  // 0 stands for "not given": an absent or null page_id leaves page at 0, and an explicit 0 is
  // refused the same way. Other values, negative ones included, go on to the editor.
  if (!body || !body->Int("page_id", page) || page == 0) return httpx::Answer(Problem::MissingPageID);
  auto done = editor_->SetCover(r.ctx, *id, page);
  if (!done) {
    const EditFailure& f = done.error();
    switch (f.step) {
      case EditStep::Page:
        return httpx::Answer(Problem::PageNotFound);
      // Kept apart from PageNotFound so the client can tell a page that does not exist from one
      // that does not match the series.
      case EditStep::PageMismatch:
        return httpx::Answer(Problem::PageMismatch);
      default:
        return httpx::Fail(r, *log_, f.error, Problem::CoverSaveFailed);
    }
  }
  return ok();
}

// Shared by AddFavorite and RemoveFavorite. The failed step is not looked at; the flag alone picks
// which problem is answered.
Response MangaHandler::setFavorite(Request& r, bool favorite) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto done = editor_->SetFavorite(r.ctx, *id, favorite); !done)
    return httpx::Fail(r, *log_, done.error().error,
                       favorite ? Problem::FavoriteAddFailed : Problem::FavoriteRemoveFailed);
  return Response(204);
}

Response MangaHandler::AddFavorite(Request& r) { return setFavorite(r, true); }
Response MangaHandler::RemoveFavorite(Request& r) { return setFavorite(r, false); }

// Shared by Archive and Unarchive. Failing on the series itself is told apart from failing to save
// the flag, and only the former gives Fail two problems, one for a missing series and one for a
// failed load.
Response MangaHandler::setArchived(Request& r, bool archived) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto done = editor_->SetArchived(r.ctx, *id, archived); !done) {
    const EditFailure& f = done.error();
    if (f.step == EditStep::Series)
      return httpx::Fail(r, *log_, f.error, Problem::MangaNotFound, Problem::MangaLoadFailed);
    return httpx::Fail(r, *log_, f.error, Problem::ArchiveSaveFailed);
  }
  return Response(204);
}

Response MangaHandler::Archive(Request& r) { return setArchived(r, true); }
Response MangaHandler::Unarchive(Request& r) { return setArchived(r, false); }

Response MangaHandler::ListCategories(Request& r) {
  auto all = editor_->Categories(r.ctx);
  if (!all) return httpx::Fail(r, *log_, all.error().error, Problem::CategoriesReadFailed);
  // Stays an array when there are no categories, so this endpoint sends [] where SetCategories
  // sends null.
  json::array list;
  for (const auto& c : *all) {
    json::object o;
    o["name"] = c.Name;
    o["count"] = c.Count;
    list.emplace_back(std::move(o));
  }
  json::object body;
  body["categories"] = std::move(list);
  return httpx::WriteJSON(200, body);
}

Response MangaHandler::SetCategories(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  // Tested before the body is read, so without a category store even a malformed body gets this
  // answer. Fail needs an error to work with, hence the one made on the spot.
  if (!editor_->HasCategories())
    return httpx::Fail(r, *log_, Errorf("no category store"), Problem::CategoriesUnavailable);
  auto body = JSONBody::Parse(r.body);
  std::optional<std::vector<std::string>> names;
  if (!body || !body->Strings("categories", names)) return httpx::Answer(Problem::InvalidBody);
  // An absent or null key counts as an empty list, so {}, a null body and {"categories": []} all
  // reach the editor as the same request.
  auto stored = editor_->SetCategories(r.ctx, *id, names.value_or(std::vector<std::string>{}));
  if (!stored) {
    const EditFailure& f = stored.error();
    switch (f.step) {
      case EditStep::CategoriesSave:
        return httpx::Fail(r, *log_, f.error, Problem::CategoriesSaveFailed);
      case EditStep::CategoriesRead:
        return httpx::Fail(r, *log_, f.error, Problem::CategoriesRereadFailed);
      default:
        return httpx::Fail(r, *log_, f.error, Problem::CategoriesUnavailable);
    }
  }
  // Answers with the list the editor returned, not the names that were sent, so the client should
  // take its categories from here.
  json::object out;
  if (stored->empty()) {
    out["categories"] = nullptr;
  } else {
    json::array list;
    for (const auto& n : *stored) list.emplace_back(n);
    out["categories"] = std::move(list);
  }
  return httpx::WriteJSON(200, out);
}

// The editor does the deletion and names the step that failed; each named step has its own
// problem, and the rest share MangaDeleteFailed. The 204 is sent only when the editor reports no
// failure at all.
Response MangaHandler::Delete(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto done = editor_->Delete(r.ctx, *id); !done) {
    const EditFailure& f = done.error();
    switch (f.step) {
      case EditStep::Series:
        return httpx::Fail(r, *log_, f.error, Problem::MangaNotFound, Problem::MangaLoadFailed);
      case EditStep::Folder:
        return httpx::Fail(r, *log_, f.error, Problem::MangaFolderUnresolved);
      case EditStep::Files:
        return httpx::Answer(Problem::MangaFilesDeleteFailed);  // logged with the series and its folder
      default:
        return httpx::Fail(r, *log_, f.error, Problem::MangaDeleteFailed);
    }
  }
  return Response(204);
}

// Checks run from the server's side to the client's: a settings store, a readable body, then an
// allowed value. Nothing is saved until all three pass.
Response MangaHandler::SetLibrarySort(Request& r) {
  if (!editor_->HasSettings()) return httpx::Fail(r, *log_, Errorf("no settings store"), Problem::SettingsUnavailable);
  auto body = JSONBody::Parse(r.body);
  std::string sort;
  if (!body || !body->String("sort", sort)) return httpx::Answer(Problem::InvalidBody);
  // An absent or null sort arrives here as an empty text, so it is this check that judges it, not
  // the body check above.
  if (!catalogue::ValidLibrarySort(sort)) return httpx::Answer(Problem::ValueNotAllowed);
  if (auto done = editor_->SetLibrarySort(r.ctx, sort); !done)
    return httpx::Fail(r, *log_, done.error().error, Problem::SortSaveFailed);
  json::object out;
  out["sort"] = sort;
  return httpx::WriteJSON(200, out);
}

}  // namespace korvel::handlers
