// Placeholder until this folder has sources; keeps the library target valid.
namespace quorvane::config {}
