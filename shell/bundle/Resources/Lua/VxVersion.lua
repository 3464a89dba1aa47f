-- The launch values the shell publishes (SuppressAllLaunchDialogs, UpgradeFileDst) land here.
return {}
