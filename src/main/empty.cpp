// Keeps the front-end library non-empty while it is being built up.
