// The page account client.
