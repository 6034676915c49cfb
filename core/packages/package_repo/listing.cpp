/*
 * Answers what a build target offers by fetching the target index, taking that target's repository
 * names, and loading those repositories one by one through the Feed. Both coroutines share that
 * lookup but treat a failed load differently: the list skips the repository as long as some other
 * one gives a row, while the detail lookup lets the failure end it. The Feed is held by reference
 * across suspensions, so it must outlive the returned task.
 */
#include "core/packages/package_repo/listing.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"

namespace core::package_repo {

namespace {

std::vector<std::string> repos_of(const TargetMap& targets, const std::string& release, const std::string& channel,
                                  const std::string& target) {
  auto it = targets.find(target);
  // Only an absent target throws; one with an empty list simply returns no repositories.
  if (it == targets.end()) throw FeedError(fmt::format("target {} not in {}/{}/targets.json", target, release, channel));
  return it->second;
}

}  // namespace

std::string sort_key(std::string_view name) {
  if (!text::is_utf8(name) || name.find('\0') != std::string_view::npos) return std::string(name);
  return text::to_lowercase(name);
}

rt::Task<std::vector<FeedPackage>> list_target_packages(Feed& feed, std::string release, std::string channel,
                                                        std::string target) {
  const TargetMap targets = co_await feed.fetch_targets(release, channel);
  const std::vector<std::string> repos = repos_of(targets, release, channel, target);

  std::vector<FeedPackage> rows;
  std::optional<std::string> first_failure;
  for (const std::string& repo : repos) {
    std::vector<ParsedPackage> packages;
    try {
      packages = co_await feed.load_repo(release, channel, repo);
    } catch (const core::Error& e) {
      if (!first_failure) first_failure = fmt::format("repo {}: {}", repo, e.what());
      continue;
    }
    rows.reserve(rows.size() + packages.size());
    for (const ParsedPackage& p : packages) rows.push_back(p.to_feed(repo));
  }
  // A target without repositories has no failure and yields an empty list, but one failed load
  // plus one empty repository still throws.
  if (rows.empty() && first_failure) throw FeedError(*first_failure);

  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const FeedPackage& row : rows) keys.push_back(sort_key(row.name));
  // Sorts indices rather than rows, so each key is computed once and stays matched to its row.
  // Every index occurs once in `order`, which lets the last loop move from `rows[i]`.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<FeedPackage> sorted;
  sorted.reserve(rows.size());
  for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
  co_return sorted;
}

rt::Task<PackageDetail> get_package_detail(Feed& feed, std::string release, std::string channel, std::string target,
                                           std::string name, std::optional<std::string> version,
                                           std::optional<std::string> repo) {
  const TargetMap targets = co_await feed.fetch_targets(release, channel);
  const std::vector<std::string> repos = repos_of(targets, release, channel, target);
  for (const std::string& r : repos) {
    // Skips before loading, so a `repo` the target does not list loads nothing and ends in the
    // not-found error.
    if (repo && *repo != r) continue;
    const std::vector<ParsedPackage> packages = co_await feed.load_repo(release, channel, r);
    for (const ParsedPackage& p : packages) {
      if (p.name != name) continue;
      if (version && p.display_version() != *version) continue;
      co_return p.to_detail(r);
    }
  }
  throw FeedError(fmt::format("package `{}` not found for target `{}`", name, target));
}

}  // namespace core::package_repo
