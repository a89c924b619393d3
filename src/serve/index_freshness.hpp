// Whether the site root's index files lag behind its posts and config.xml,
// so that the server indexes a site at start that was never indexed or that
// changed while no server watched it.
#pragma once

// True for the site root in the working directory when one of the index
// files of _post/ or the site map is missing, a post is newer than the list
// of every post (each change of a post changes its update time there), or
// config.xml is newer than every index file.
bool index_needs_update();
